# Commands whose implementation comes with the programs they serve.

cmd_run() { die "run: the desktop program is not built yet"; }
cmd_package() { die "package: the desktop program is not built yet"; }
