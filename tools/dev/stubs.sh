# Commands whose implementation comes with the programs they serve.

cmd_package() { die "package: the desktop program is not built yet"; }
