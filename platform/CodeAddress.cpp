/*
 * Maps a code address to module, segment and offset by scanning the loader's program headers, and
 * to a symbol through dladdr. The program's own path is read once, on first use, and kept in a
 * static that also names the module when the loader gives no name. Callers get pointers into
 * storage they do not own and must not free.
 */
#include "platform/CodeAddress.h"

#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

namespace {

struct LocateRequest {
    uintptr_t address;
    CodeLocation* location;
    bool found;
};

int LocateInModule(struct dl_phdr_info* info, size_t, void* argument)
{
    auto* request = static_cast<LocateRequest*>(argument);
    int segment = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD)
            continue;
        ++segment;
        uintptr_t start = info->dlpi_addr + header.p_vaddr;
        // Checking the lower bound first keeps the subtraction from wrapping. With start 0x1000
        // and size 0x200, 0x11ff matches and 0x1200 does not.
        if (request->address < start || request->address - start >= header.p_memsz)
            continue;
        // The main program has an empty name in the loader's list.
        const char* name = info->dlpi_name;
        request->location->module = (name && name[0]) ? name : ProgramFilePath();
        request->location->segment = segment;
        request->location->offset = request->address - start;
        request->found = true;
        // A nonzero result stops dl_iterate_phdr at the first match.
        return 1;
    }
    return 0;
}

struct ProgramPath {
    char text[PATH_MAX + 1] = {};

    ProgramPath()
    {
        ssize_t length = readlink("/proc/self/exe", text, sizeof text - 1);
        // A result that fills the buffer may be cut short, so the path is left empty.
        if (length <= 0 || static_cast<size_t>(length) >= sizeof text - 1) {
            text[0] = '\0';
            return;
        }
        text[length] = '\0';
        // A program file replaced while it runs is shown with this suffix.
        static const char kDeleted[] = " (deleted)";
        size_t suffix = sizeof kDeleted - 1;
        if (static_cast<size_t>(length) > suffix && strcmp(text + length - suffix, kDeleted) == 0)
            text[length - suffix] = '\0';
    }
};

}  // namespace

bool LocateCodeAddress(uintptr_t address, CodeLocation* location)
{
    LocateRequest request{address, location, false};
    dl_iterate_phdr(&LocateInModule, &request);
    return request.found;
}

bool FindCodeSymbol(uintptr_t address, const char** name, uintptr_t* start)
{
    Dl_info info;
    // dladdr can succeed for an address inside a module yet find no symbol, hence the null checks.
    if (!dladdr(reinterpret_cast<void*>(address), &info) || !info.dli_sname || !info.dli_saddr)
        return false;
    *name = info.dli_sname;
    *start = reinterpret_cast<uintptr_t>(info.dli_saddr);
    return true;
}

const char* ProgramFilePath()
{
    static const ProgramPath path;
    return path.text;
}
