#!/usr/bin/env bash
# The check of platform-room.sh, tried on scratch trees: each way the system can be reached outside
# platform/ (the ones found in this code before, and their kin) must fail it, and a source that
# only uses platform/'s interfaces must pass.
set -uo pipefail
check="$(dirname "$0")/platform-room.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
try() { # expectation, room/file, line of code
    local expect=$1 file=$2 code=$3
    rm -rf "$scratch/tree"
    mkdir -p "$scratch/tree/$(dirname "$file")"
    printf '#include "platform/sys/Process.h"\n\nvoid f()\n{\n    %s\n}\n' "$code" >"$scratch/tree/$file"
    if bash "$check" "$scratch/tree" >/dev/null; then got=pass; else got=fail; fi
    if [[ $got != "$expect" ]]; then
        echo "platform-room-cases: $file: \"$code\": expected $expect, got $got"
        failures=$((failures + 1))
    fi
}
try fail drive/mount/MappingDisk.cpp '::rmdir(folder.c_str());'
try fail install/InstallRecord.cpp '#include <sys/stat.h>'
try fail install/InstallRecord.cpp 'char* r = ::realpath(p, nullptr);'
try fail install/InstallRecord.cpp 'struct stat st; ::stat(p, &st);'
try fail Common/util/DriveLetters.cpp '#include <unistd.h>'
try fail Common/util/DriveLetters.cpp 'auto id = getuid();'
try fail Common/util/TextConvert.cpp '#include <iconv.h>'
try fail Common/util/TextConvert.cpp 'auto cd = iconv_open("UTF-8", "CP936");'
try fail service/RegistryAccess.cpp '#include "sys/stat.h"'
try fail service/PipeServer.cpp '#  include <poll.h>'
try fail install/main.cpp '::_exit(1);'
try fail agent/app/x.cpp 'pid_t p = fork();'
try fail cloud/x.h 'int fd = ::open(path, 0);'
try pass drive/mount/MappingDisk.cpp 'if (!platform::sys::RemoveEmptyFolder(folder)) return;'
try pass agent/x.cpp 'std::string read = file.read(n); Send(write(x));'
try pass drive/box/x.cpp '::explicit_bzero(key, sizeof key);'
try pass service/x.cpp '// ::rmdir(x) in a comment'
try pass platform/sys/x.cpp '::rmdir(folder.c_str());'
if ((failures)); then exit 1; fi
echo "platform-room-cases: every case as expected"
