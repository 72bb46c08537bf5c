#pragma once
#include <string>
#include <vector>

#include "TestSupport.h"
#include "config/ConfigParser.h"
#include "config/ErrorList.h"
#include "runtime/ApplicationLog.h"
#include "runtime/PropertyStore.h"

namespace config_test {

using FakeLog = test_support::RecordingLog;

inline std::vector<std::string> Messages(const CErrorList& errors)
{
    std::vector<std::string> messages;
    for (int i = 0; i < errors.Count(); ++i)
        messages.push_back(errors.GetMessage(i));
    return messages;
}

// The value of a key as text, or "<missing>".
inline std::string Value(CPropertyStore& store, const std::string& key)
{
    char text[4096];
    if (store.GetString(key.c_str(), text, sizeof text) < 0)
        return "<missing>";
    return text;
}

struct ParseOutcome {
    int result;
    std::vector<std::string> errors;
};

// Parses the text (which may hold NUL bytes) into the store.
inline ParseOutcome Parse(const std::string& text, CPropertyStore& store, IApplicationLog* log = nullptr)
{
    CErrorList errors;
    int result = ParseConfig(text.data(), text.size(), store, errors, log);
    return {result, Messages(errors)};
}

}  // namespace config_test
