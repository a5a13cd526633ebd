#pragma once
// The program's version text; error-log lines carry it so that a line names the build that wrote it.

inline constexpr char kProgramVersion[] = "1.4.17.706";
