#!/usr/bin/env bash
# Only platform/ knows the operating system: no source outside it (tests and benchmarks aside)
# includes a system header of Linux or POSIX. Prints each offending line; fails when there is one.
set -euo pipefail
root="$1"
cd "$root"
pattern='^\s*#\s*include\s*<(sys/|linux/|asm/|net/|netinet/|arpa/|unistd\.h|fcntl\.h|dirent\.h|pthread\.h|sched\.h|poll\.h|pwd\.h|grp\.h|signal\.h|spawn\.h|ifaddrs\.h|netdb\.h|termios\.h|dlfcn\.h|limits\.h|mntent\.h|fuse)'
# The mount-point helpers in Common/util/DriveLetters.cpp are on their way into platform/.
found=$(grep -rnE "$pattern" --include='*.cpp' --include='*.h' Common drive agent cloud 2>/dev/null |
        grep -v '^Common/util/DriveLetters\.cpp:' || true)
if [ -n "$found" ]; then
    echo "system headers outside platform/:"
    echo "$found"
    exit 1
fi
