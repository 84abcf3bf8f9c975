#!/bin/sh
# Stand-in for the desktop client: records who started and what the launcher
# left in the settings, then ends (or stays, when started with "stay").
PATH=/usr/bin:/bin
dir=$(dirname "$0")
wizard=$(sed -n 's/^loaderWizard=//p' "$dir/data/qor_default.ini" | head -n 1)
version=$(sed -n 's/^appversion=//p' "$dir/data/qor_default.ini" | head -n 1)
printf 'client=@LABEL@\nloaderWizard=%s\nappversion=%s\n' "$wizard" "$version" > "$dir/client.marker.tmp"
mv "$dir/client.marker.tmp" "$dir/client.marker"
if [ "$1" = stay ]; then
    sleep 60 &
    wait
fi
