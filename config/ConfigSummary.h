#pragma once

class CPropertyStore;
class IApplicationLog;

// Logs the configuration held by the store at INFO: log level, web server,
// every proxy service, host service and translation table. A null log
// writes nothing.
void PrintConfigSummary(CPropertyStore& store, IApplicationLog* log);
