#pragma once
#include <vector>

#include "config/ServiceSettings.h"

class CErrorList;
class CPropertyStore;

// The cross-checks that run after a parse without errors, in this order.
// Each adds its errors with the line of the statement concerned and returns
// 1 when it added none, else 0. The forms with host service records take them
// as read from the store (ReadAllHostServiceSettings) instead of reading them
// again; every record's label counts as present.

// Every table named by a host service's translate-fromhost or translate-tohost
// exists (tables are looked up after the whole parse, so later ones count).
int ValidateHostXlateTables(CPropertyStore& store, CErrorList& errors);
int ValidateHostXlateTables(CPropertyStore& store, const std::vector<HostServiceSettings>& hosts, CErrorList& errors);
// Every host service has a connect address; no two share a label.
int ValidateHostServices(CPropertyStore& store, CErrorList& errors);
int ValidateHostServices(const std::vector<HostServiceSettings>& hosts, CErrorList& errors);
// Every proxy service has a listen address and host services that exist, and
// no two share a label or an address.
int ValidateProxyServices(CPropertyStore& store, CErrorList& errors);
int ValidateProxyServices(CPropertyStore& store, const std::vector<HostServiceSettings>& hosts, CErrorList& errors);
