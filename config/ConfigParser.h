#pragma once
#include <cstddef>

class CErrorList;
class CPropertyStore;
class IApplicationLog;

// Translates configuration text into the property keys of the store and adds
// every problem, with its line, to the error list. After a parse without
// errors the cross-checks run; the configuration summary is then logged
// (unless the text does not begin with a statement). A NUL byte inside the
// text is an error. Returns 1 when this parse added no error, else 0. The log
// may be null.
int ParseConfig(const char* text, size_t length, CPropertyStore& store, CErrorList& errors, IApplicationLog* log);
// The same for a NUL-terminated text.
int ParseConfig(const char* text, CPropertyStore& store, CErrorList& errors, IApplicationLog* log);
