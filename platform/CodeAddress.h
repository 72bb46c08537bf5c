#pragma once
#include <cstdint>

// Where an instruction address lies: the loaded module's file name, the load
// segment that holds it (numbered from 1 in the module's program headers) and
// the offset from that segment's start.
struct CodeLocation {
    const char* module;
    int segment;
    uintptr_t offset;
};

// Finds the module and load segment of the address. Safe enough for a fault
// handler: no heap, no stdio (the loader's own lock is taken).
bool LocateCodeAddress(uintptr_t address, CodeLocation* location);

// The exported symbol that holds the address and its start; false when the
// address lies in no symbol the loader knows.
bool FindCodeSymbol(uintptr_t address, const char** name, uintptr_t* start);

// The program file's path, read from /proc/self/exe on the first call (make it
// at start-up, not in a fault handler); empty when it cannot be read.
const char* ProgramFilePath();
