#pragma once
#include <string>

class IApplicationLog;

// The copies of the configuration file kept beside it, each written through a
// temporary file that is renamed over the copy: "<file>.previous" holds the
// text that a store from the web replaced, "<file>.rejected" the text that a
// restart from the web could not start.
inline constexpr char kPreviousConfigSuffix[] = ".previous";
inline constexpr char kRejectedConfigSuffix[] = ".rejected";

// Copies the configuration file to "<path>.previous" before it is replaced.
// 1 when it was copied or there is no file yet; 0 when the copy could not be
// written (logged at ERROR; the file must not be replaced then).
int KeepPreviousConfigFile(const char* path, IApplicationLog* log);

// Puts the configuration that ran last back as the configuration file, after
// moving the text that the file holds now to "<path>.rejected" (named in
// *rejectedPath). 1 when the file holds the last text again; failures are
// logged at ERROR.
int RestoreConfigFile(const char* path, const std::string& lastText, std::string* rejectedPath,
                      IApplicationLog* log);
