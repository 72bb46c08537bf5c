#pragma once

class CErrorList;
class CPropertyStore;
class IWebApplication;

// The start-up checks that can run ahead of a start, for a configuration
// that parsed without errors into its own store: the TLS certificate and key
// can be read and belong together, every listen address (proxy services and
// web server) can be taken now or is one this process holds already (a
// restart releases it first), no two listen addresses of the configuration
// overlap, and the web server's account file can be read. The running
// program gives the settings that do not come from the configuration (home
// directory, "ServerCertFile", "ServerCertKeyFile", "Web.pass"). Every
// problem is added to the list with the line of the statement it concerns;
// 1 when none was found.
int CheckConfigStartup(CPropertyStore& config, IWebApplication& running, CErrorList& errors);
