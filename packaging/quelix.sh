#!/bin/sh
# Starts Quelix Explorer from its application directory.
exec /opt/quelix/KtClient "$@"
