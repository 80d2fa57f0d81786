#!/bin/sh
# Stands in for Wine where Wine cannot start the build's programs: a 32-bit
# build on a kernel that runs no 32-bit programs (built without IA-32
# emulation, as some virtual machines are), where Wine's 32-bit loader fails
# with "Exec format error". Every test through it reports itself skipped
# (exit 77) and says why, rather than failing for a reason that is not the
# project's; the build itself still ran.
echo "not run: this machine's kernel cannot start Wine's 32-bit loader (no 32-bit programs run here): $*" >&2
exit 77
