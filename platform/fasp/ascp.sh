#!/bin/sh
# Placeholder for the FASP transfer program: the stand-in kit moves files in
# process and only checks that this file exists.
echo "ascp stand-in: transfers run inside the FASP kit stand-in" >&2
exit 1
