#pragma once
#include <string>
#include <unordered_map>
#include <vector>

class CPropertyStore;

// The indexes of the records of one kind (host services, proxy services,
// tables) by label, so that the parser and the cross-checks find a label in
// constant time instead of walking every record. Each label keeps its indexes
// in ascending order, the order a walk over the records would meet them.
// Labels compare case-sensitively.
class ConfigLabelIndex {
public:
    // The records below "countKey", by their "labelKey" value; a record
    // without a label is left out.
    static ConfigLabelIndex FromStore(CPropertyStore& store, const char* countKey, const char* labelKey);

    // Records index under the label; indexes are added in ascending order.
    void Add(const std::string& label, int index);
    bool Contains(const std::string& label) const { return m_indexes.count(label) != 0; }
    // The first index with the label, or -1.
    int First(const std::string& label) const;
    // Every index with the label, ascending; empty when there is none.
    const std::vector<int>& Indexes(const std::string& label) const;

private:
    std::unordered_map<std::string, std::vector<int>> m_indexes;
};
