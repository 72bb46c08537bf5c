#pragma once
#include <cstddef>
#include <vector>

#include "config/ServiceSettings.h"

class CErrorList;
class CPropertyStore;
class IApplicationLog;

// Translates configuration text into the property keys of the store and adds
// every problem, with its line, to the error list. After a parse without
// errors the cross-checks run; the configuration summary is then logged
// (unless the text does not begin with a statement). A NUL byte inside the
// text is an error. Returns 1 when this parse added no error, else 0. The log
// may be null. hostSettings, when given, receives the host services' records
// as read from the store after a parse without errors (it is left alone
// otherwise), so that the caller creating them need not read them again.
int ParseConfig(const char* text, size_t length, CPropertyStore& store, CErrorList& errors, IApplicationLog* log,
                std::vector<HostServiceSettings>* hostSettings = nullptr);
// The same for a NUL-terminated text.
int ParseConfig(const char* text, CPropertyStore& store, CErrorList& errors, IApplicationLog* log);
