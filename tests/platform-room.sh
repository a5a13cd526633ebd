#!/usr/bin/env bash
# Only platform/ knows the operating system: no source outside it (tests and benchmarks aside)
# includes a system header of Linux or POSIX, in either form of #include, or calls the system
# itself: a call qualified with the global "::" (only the C library's and the system's functions
# live there), or a call of a function that only the system offers. Prints each offending line;
# fails when there is one.
set -euo pipefail
root="$1"
cd "$root"
rooms=(Common drive agent cloud service install)
headers='sys/|linux/|asm/|net/|netinet/|arpa/|unistd\.h|fcntl\.h|dirent\.h|pthread\.h|sched\.h|poll\.h|pwd\.h|grp\.h|signal\.h|spawn\.h|ifaddrs\.h|netdb\.h|termios\.h|dlfcn\.h|limits\.h|mntent\.h|fuse|iconv\.h|semaphore\.h|mqueue\.h|syslog\.h|utmp\.h|shadow\.h|link\.h|elf\.h|ftw\.h|fnmatch\.h|glob\.h|wordexp\.h|liburing|systemd/|X11/'
# Functions only the system offers, called without "::" (names that are also common words of the
# program, such as read, write or send, are caught in their "::" form only).
calls='getuid|geteuid|getgid|getegid|getpid|getppid|setuid|setgid|setfsuid|setfsgid|realpath|rmdir|unlink|unlinkat|mkdirat|renameat2?|symlink|readlink|lstat|fstatat|statfs|statvfs|fchmod|fchown|lchown|ftruncate|fsync|fdatasync|dup2|dup3|pipe2|fork|vfork|execv|execve|execvp|execl|execlp|waitpid|ioctl|fcntl|flock|mmap|munmap|mprotect|socketpair|accept4|sendmsg|recvmsg|ppoll|epoll_create1|epoll_ctl|epoll_wait|opendir|readdir|closedir|fdopendir|umount2|chdir|getcwd|sysconf|getpwuid|getpwuid_r|getpwnam|getgrnam|iconv|iconv_open|iconv_close|mkstemp|mkostemp|mkdtemp|utimensat|futimens|isatty|usleep|nanosleep|sigaction|syscall|prctl|getrlimit|setrlimit|sched_setscheduler|pthread_create|posix_spawn|inotify_init1|inotify_add_watch|eventfd|timerfd_create|_exit'
found=$(
  grep -rnE "^\s*#\s*include\s*[<\"]($headers)" --include='*.cpp' --include='*.h' --include='*.inc' "${rooms[@]}" 2>/dev/null || true
  # Wiping memory (explicit_bzero) is the C library's own work, not the system's.
  grep -rnP "(?<![\w.>:])::(?!explicit_bzero\b)[a-z_][a-z0-9_]*\s*\(" --include='*.cpp' --include='*.h' --include='*.inc' "${rooms[@]}" 2>/dev/null || true
  grep -rnP "(?<![\w.>:])($calls)\s*\(" --include='*.cpp' --include='*.h' --include='*.inc' "${rooms[@]}" 2>/dev/null || true
)
# Comments do not count.
found=$(printf '%s\n' "$found" | grep -vP '^[^:]+:\d+:\s*(//|\*|/\*)' | grep -v '^$' || true)
if [ -n "$found" ]; then
    echo "the system reached outside platform/:"
    echo "$found"
    exit 1
fi
