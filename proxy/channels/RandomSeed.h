#pragma once

class IApplicationLog;

// The random seed file, used under this bare name in the process's current
// directory.
inline constexpr char kRandomSeedFileName[] = "random.sav";
// Bytes read from and written to the seed file.
constexpr int kRandomSeedBytes = 1024;
// RAND_poll calls at most made while the pool reports that it is not seeded.
constexpr int kRandomPollTries = 100;

// Mixes up to kRandomSeedBytes bytes of the file into the random pool. The
// number of bytes read, or -1 when the file cannot be read (a missing file
// is not an error; nothing is logged).
int LoadRandomSeed(const char* path);

// Writes kRandomSeedBytes fresh random bytes to the file, which is created
// or truncated and always left with owner read and write permission only.
// A symbolic link or any other non-regular file at the path is refused.
// True when every byte was written.
bool SaveRandomSeed(const char* path);

// Polls the system for entropy while the pool reports that it is not seeded,
// at most kRandomPollTries times; when it is still not seeded,
// "Randomizer initialization failed" is logged at ERROR and the result is false.
bool SeedRandomPool(IApplicationLog* log);
