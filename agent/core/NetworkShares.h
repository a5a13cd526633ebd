#pragma once
// The agent's network-share connector: shares of SMB servers under <mount base>/net, served by the
// tarvel-netshare helper beside the agent's program. Installed as the process-wide connector at
// start-up and removed at exit, which ends the helper and its mount.

#include <memory>
#include <string>

#include "Common/util/Utils.h"

// A connector whose helper program is `helper` and whose mount folder is `mountFolder`.
std::shared_ptr<INetworkShareConnector> MakeShareConnector(const std::string& helper, const std::string& mountFolder);

// Installs the connector for the agent whose program is `exePath`: the helper beside it, the mount
// at <mount base>/net. False (the default connector kept) when either cannot be named.
bool InstallShareConnector(const std::string& exePath);
// Puts the default connector back; the share mount goes with the agent's connector.
void RemoveShareConnector();
