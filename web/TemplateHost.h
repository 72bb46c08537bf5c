#pragma once
#include <cstddef>
#include <cstdint>

class CHtmlObjectLoader;

// What the template engine asks of the connection it renders a page for: the
// values of echoed variables, the truth of conditions, the commands of exec
// directives, the loader that include directives go to, and the response list
// that the rendered pieces are appended to. The HTTP connection implements it;
// tests implement it with a small fake.
class ITemplateHost {
public:
    // The value of an echoed variable; never null. A name the connection does
    // not know gives a text saying so ("Unknown variable: %s").
    virtual const char* GetVariable(const char* name) = 0;

    // 1 when the named condition holds; a name the connection does not know is
    // false.
    virtual int IsTrue(const char* name) = 0;

    // Carries out the named command of an exec directive; whatever it renders
    // is appended to the response list at this point. A name the connection
    // does not know changes nothing.
    virtual void Exec(const char* name) = 0;

    // Appends a new piece of `length` bytes to the end of the response list,
    // with the given text flag (1 text, 0 binary), and gives its bytes for the
    // caller to fill: length + 1 bytes, all zero, so that a text piece always
    // ends with a zero byte. Null, with nothing appended, when memory ran out.
    virtual char* AppendOutput(size_t length, int textFlag) = 0;

    // The loader that include directives ask for the objects they name.
    virtual CHtmlObjectLoader* GetObjectLoader() = 0;

    // The connection's number, never 0: page objects read from disk belong to
    // the connection of this number and are freed after each of its answers.
    virtual uint32_t GetSessionNumber() const = 0;

protected:
    ~ITemplateHost() = default;
};
