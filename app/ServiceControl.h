#pragma once
#include <cstdint>
#include <string>

// The service build as a service: its main function, its control handler, its
// status reports and the install, uninstall, start, stop and query operations
// that the command line uses.

constexpr char kServiceName[] = "DVQuillarchService";
constexpr char kServiceDisplayName[] = "Dorvalin Quillarch Service";
constexpr char kServiceDescription[] = "Dorvalin Quillarch supports the persistence of Telnet and SSH sessions.";

// The service's main function, run by the dispatcher.
void ServiceMain(int argc, char** argv);
// Registers ServiceCtrlHandler with the dispatcher; 1 when a status handle was had.
int RegisterServiceControlHandler();
void ServiceCtrlHandler(uint32_t control);

// Reports the status (type own process; the service-specific code, when not
// 0, turns the Win32 code into 1066). A failed report stops the service.
int ReportServiceStatus(uint32_t state, uint32_t win32ExitCode, uint32_t serviceSpecificCode, uint32_t checkPoint,
                        uint32_t waitHint);
// Ends the driver and, when a status handle exists, reports stopped.
void ReportServiceStopped(uint32_t win32ExitCode, uint32_t serviceSpecificCode);
// The state that the last successful report gave.
uint32_t ReportedServiceState();

// Ends the driver when it runs in this process and sends the service the stop
// control; 1 when the control was accepted.
int StopService();
// Waits, at most the given time, until the service is reported stopped; 1 then.
int WaitForServiceStopped(int milliseconds);

void SetPausedFlag();
void ClearPausedFlag();
int IsPaused();

int IsServiceInstalled();
int InstallService(uint32_t startType);
int UninstallService(const char* name);
int StartServiceByName(const char* name);

// Why the last of the operations above failed, as a line of text.
std::string ServiceFailureText();
