/*
 * Returns at once and leaves the caller's station ID buffer unchanged.
 */
#include "proxy/StationIdMatch.h"

void MatchStationIdTemplate(CApplication*, const char*, const char*, const CProxyMessage&, int, char*, size_t) {}
