#pragma once
#include <vector>

#include "config/ServiceSettings.h"

class CPropertyStore;
class IApplicationLog;

// Logs the configuration held by the store at INFO: log level, web server,
// every proxy service, host service and translation table. A null log
// writes nothing.
void PrintConfigSummary(CPropertyStore& store, IApplicationLog* log);
// The same with the host services' records already read from the store
// (ReadAllHostServiceSettings), so that they are not read again.
void PrintConfigSummary(CPropertyStore& store, IApplicationLog* log, const std::vector<HostServiceSettings>& hosts);
// Whether PrintConfigSummary would write anything to this log: not when it is
// null or its level is below INFO.
bool ConfigSummaryWanted(IApplicationLog* log);
