#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "config/ServiceSettings.h"

class CErrorList;
class CPropertyStore;
class IApplicationLog;

// The configuration file: reading, loading into a store, checking before a
// restart or from the web editor, and storing new text over it. The log may
// be null in every call.

// A configuration file's text with LF line ends and a NUL after the bytes.
struct ConfigText {
    std::unique_ptr<char[]> data;
    size_t length = 0;
};

// The path of the current configuration file: "ConfigFile" of the store, or
// "Quillarch.cfg" when that is empty, made absolute against "HomeDirectory"
// (a path beginning with '/' stays as it is).
std::string CurrentConfigFilePath(CPropertyStore& store);

// Reads the whole file; CR LF reads as LF. Logs "Validating configuration
// file %s" or "Loading configuration file %s" at INFO first. 1 on success; 0
// with a logged reason (and the text left empty) on failure.
int ReadConfigFile(const char* path, ConfigText* text, bool validating, IApplicationLog* log);

// Reads and parses the file into the store. On any failure the errors are
// reported at ERROR (log and standard error) and 0 is returned. hostSettings,
// when given, receives the host services' records of a successful load.
int LoadConfigFile(const char* path, CPropertyStore& store, IApplicationLog* log,
                   std::vector<HostServiceSettings>* hostSettings = nullptr);

// Like LoadConfigFile into a scratch store that is thrown away: the check
// before a restart. 1 when the file is valid.
int ValidateConfigFile(const char* path, IApplicationLog* log);
// The same into the caller's scratch store, which keeps what was parsed for
// further checks; the list keeps the errors (they are reported all the same).
int ValidateConfigFile(const char* path, IApplicationLog* log, CPropertyStore& scratch, CErrorList& errors);

// Clears the list and parses the text into a scratch store; the list keeps
// the errors for the caller. 1 when the text is valid.
int ValidateConfigText(const char* text, CErrorList& errors, IApplicationLog* log);
// The same into the caller's scratch store.
int ValidateConfigText(const char* text, CErrorList& errors, IApplicationLog* log, CPropertyStore& scratch);

// ReadConfigFile of the current configuration file, not validating.
int ReadCurrentConfigFile(const char* path, ConfigText* text, IApplicationLog* log);

// Writes the text over the configuration file with CR LF line ends, through a
// temporary file in the same folder that is renamed over it, so a failure
// leaves the old file whole. The file keeps its permission bits (0600 for a
// new file). 1 on success; 0 with an ERROR log line on failure.
int StoreConfigFile(const char* path, const char* text, IApplicationLog* log);
