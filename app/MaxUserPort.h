#pragma once
#include <cstdint>

class IUserPrompt;
class KeyStore;

// The program's own key, which also holds the home directory of the service build.
constexpr char kProgramKey[] = "SOFTWARE\\Dorvalin\\Quillarch";
constexpr char kTcpipParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr char kMaxUserPortValue[] = "MaxUserPort";
constexpr char kNoAskMaxUserPortValue[] = "NoAskMaxUserPort";
// Below this many dynamic client ports the user is asked to raise the limit to kMaxUserPortWanted.
constexpr uint32_t kMaxUserPortEnough = 10000;
constexpr uint32_t kMaxUserPortWanted = 59999;

// Asks once whether to raise "MaxUserPort" when it is below 10000 and the
// user has not declined before; a Yes sets it to 59999, a No is remembered in
// "NoAskMaxUserPort". Key store failures end it quietly.
void RunMaxUserPortPrompt(IUserPrompt& prompt, KeyStore& store, bool serviceNotification);

// The thread body that both programs start once and never wait for: the
// prompt against the process's key store, with a prompt that has no desktop
// to ask. The argument is not read.
void* MaxUserPortThreadProc(void* argument);
