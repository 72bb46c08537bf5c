#include "config/ConfigLabelIndex.h"

#include "config/ConfigKeys.h"
#include "runtime/PropertyStore.h"

namespace {
// Labels and names are single tokens, so they never exceed a token's length.
constexpr unsigned kLabelSize = 1024;
}

ConfigLabelIndex ConfigLabelIndex::FromStore(CPropertyStore& store, const char* countKey, const char* labelKey)
{
    ConfigLabelIndex index;
    int count = store.GetInt(countKey, 0);
    char text[kLabelSize];
    for (int i = 0; i < count; ++i)
        if (store.GetString(PropertyKey(labelKey, i), text, sizeof text) >= 0)
            index.Add(text, i);
    return index;
}

void ConfigLabelIndex::Add(const std::string& label, int index)
{
    m_indexes[label].push_back(index);
}

int ConfigLabelIndex::First(const std::string& label) const
{
    auto found = m_indexes.find(label);
    return found == m_indexes.end() ? -1 : found->second.front();
}

const std::vector<int>& ConfigLabelIndex::Indexes(const std::string& label) const
{
    static const std::vector<int> none;
    auto found = m_indexes.find(label);
    return found == m_indexes.end() ? none : found->second;
}
