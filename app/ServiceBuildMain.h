#pragma once

// Start-up of the service build: banner, command line, the properties file
// that carries the options to every application object, the registered home
// directory, and the threads of an interactive run or of the service.

enum class ServiceVerb { None, Install, Uninstall, Start, Stop };

extern const char kServiceOptionString[];
// Registered home directories hold at most this many characters.
constexpr int kMaxHomeDirectoryLength = 259;

int ServiceBuildMain(int argc, char** argv);

// Reads the command line and carries out its action. Returns -1 when the
// program is to go on running, else the exit code that ends the process.
int ParseServiceCommandLine(int argc, char** argv);

// Judges a verb by its letters, without regard to case: I... Install,
// U... Uninstall, S?A... Start, S?O... Stop; None for any other text.
ServiceVerb ParseActionVerb(const char* text);

void PrintUsage();

// The registered home directory ("" when none is registered or usable).
const char* HomeDirectory();
// Set by -i.
bool IsInteractive();

// 1 and the home directory set when the registered one exists or can be created.
int ReadWorkingDirectory();
// Makes the path absolute, creates the directory, registers it and makes it
// the home directory; 0 when a step fails.
int WriteWorkingDirectory(const char* path);
// 1 when the path is empty or names a directory, creating it and its missing
// parents when needed.
int MakeDirectoryPath(const char* path);
void DeleteRegistryKey();
void DeletePropertiesFile();
// Merges the options given into the properties file of the home directory
// (written afresh for Install). 1 on success or when no option was given.
int SaveCommandLineProperties(bool optionsGiven, ServiceVerb verb);

// Starts the driver (the running flag is set first) and the MaxUserPort
// prompt in threads of their own, then pauses 1000 ms.
void StartApplicationThreads();
void* ApplicationThreadProc(void* argument);
// The driver's result once it has ended (1 when it could not be started).
int DriverExitCode();
