// Logs one error line through the agent's own writer, as the installed agent would: the line goes
// to "errLogs" beside this program, through the service. Copied into an installed tree by the test.

#include "agent/core/ErrorLog.h"

int main()
{
    WriteErrorLog("[ERROR] %s, %s(%d), code=%d", kProgramVersion, "main", 12, 4242);
    return 0;
}
