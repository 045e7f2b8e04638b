#!/bin/sh
# Makes the private prefix the loaders' tests run in what a Debian system is
# once the packages' triggers have run: the MIME database compiled from the
# system's definitions and the installed one together (shared-mime-info's
# trigger), and a loaders' cache of the system's gdk-pixbuf loaders and the
# installed one (gdk-pixbuf's trigger).
#
#   prepare_prefix.sh PREFIX QUERY_LOADERS SYSTEM_LOADERS LOADER_DIR
set -eu
prefix=$1 query_loaders=$2 system_loaders=$3 loader_dir=$4

cp /usr/share/mime/packages/*.xml "$prefix/share/mime/packages/"
update-mime-database "$prefix/share/mime"

"$query_loaders" "$system_loaders"/*.so "$prefix/$loader_dir"/*.so > "$prefix/loaders.cache"
