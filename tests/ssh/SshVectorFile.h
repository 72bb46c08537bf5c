#pragma once
// Known-answer vector files under tests/data/ssh: blocks of "name=value"
// lines separated by blank lines; lines beginning with '#' are comments.
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace ssh_test {

class VectorCase {
public:
    bool Has(const std::string& name) const { return m_fields.count(name) != 0; }
    std::string Text(const std::string& name) const
    {
        auto found = m_fields.find(name);
        return found != m_fields.end() ? found->second : std::string();
    }
    std::vector<uint8_t> Bytes(const std::string& name) const
    {
        std::string hex = Text(name);
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        return bytes;
    }
    // "<first field's value> (<case>)", to name the case in failures.
    std::string Title(const std::string& nameField) const { return Text(nameField) + " (" + Text("case") + ")"; }

    void Set(const std::string& name, const std::string& value) { m_fields[name] = value; }
    bool Empty() const { return m_fields.empty(); }

private:
    std::map<std::string, std::string> m_fields;
};

// The cases of tests/data/ssh/<file>; empty when the file cannot be read.
inline std::vector<VectorCase> ReadVectorFile(const std::string& file)
{
    std::ifstream input(std::string(QUILLARCH_TEST_DATA) + "/ssh/" + file);
    std::vector<VectorCase> cases;
    VectorCase current;
    std::string line;
    while (std::getline(input, line)) {
        if (!line.empty() && line[0] == '#')
            continue;
        size_t equals = line.find('=');
        if (equals == std::string::npos) {
            if (!current.Empty())
                cases.push_back(current);
            current = VectorCase();
            continue;
        }
        current.Set(line.substr(0, equals), line.substr(equals + 1));
    }
    if (!current.Empty())
        cases.push_back(current);
    return cases;
}

}  // namespace ssh_test
