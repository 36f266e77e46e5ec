#!/usr/bin/env bash
# Restores a backup made by backup.sh, with the server stopped.
#
# Usage: restore.sh BACKUP
#
# Run it with the configuration the restored server will have: in its working
# directory, with its ENV_FILE_PATH (the installed service:
#   sudo systemctl stop oxvane && sudo mv /var/lib/oxvane /var/lib/oxvane.old
#   sudo env ENV_FILE_PATH=/etc/oxvane/oxvane.env /usr/local/share/oxvane/restore.sh BACKUP
#   sudo chown -R oxvane:oxvane /var/lib/oxvane && sudo systemctl start oxvane).
#
# The backup's env file becomes the env file (an existing one that differs is
# kept beside it as <name>.before-restore); its paths then say where the
# metadata database, the SQLite files, the attachments, the scripts and the
# templates go. None of them may exist yet (move an old instance away first).
# SQLite data sources whose files lay in the backed-up SQLITE_DATA_DIR are
# pointed at the restored files, so a restore into another directory uses its
# own copies.
set -euo pipefail

tool=restore
# shellcheck source=deploy/instance.sh
. "$(cd "$(dirname "$0")" && pwd)/instance.sh"

backup=${1:?usage: restore.sh BACKUP}
if [ ! -f "$backup/backup.info" ] || [ ! -f "$backup/sqlite-sources.tsv" ]; then
  fail "$backup is not a complete backup made by backup.sh"
fi
backup=$(cd "$backup" && pwd)

env_file=${ENV_FILE_PATH:-.env}
restored_env="$backup/oxvane.env"
[ -f "$restored_env" ] || restored_env=/dev/null
read_instance_paths "$restored_env"

# Nothing is written before every target was found free.
[ -e "$instance_meta_db" ] && fail "$instance_meta_db exists: stop the server and move the old instance away first"
for dir in "$instance_sqlite_dir" "$instance_attachments" "$instance_scripts" "$instance_templates"; do
  if [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
    fail "$dir is not empty: move the old instance away first"
  fi
done

umask 077
if [ "$restored_env" != /dev/null ]; then
  mkdir -p "$(dirname "$env_file")"
  if [ -f "$env_file" ] && ! cmp -s "$env_file" "$restored_env"; then
    # The server may read the file as another user: the restored one keeps
    # the owner and mode of the one it replaces.
    cp -p "$env_file" "$env_file.before-restore"
    cat "$restored_env" >"$env_file"
    echo "restore: kept the previous env file as $env_file.before-restore"
  elif [ ! -f "$env_file" ]; then
    cp "$restored_env" "$env_file"
  fi
fi

mkdir -p "$(dirname "$instance_meta_db")"
cp "$backup/oxvane.db" "$instance_meta_db"
for pair in "sqlite:$instance_sqlite_dir" "attachments:$instance_attachments" \
  "scripts:$instance_scripts" "document-templates:$instance_templates"; do
  part=${pair%%:*}
  target=${pair#*:}
  mkdir -p "$target"
  if [ -d "$backup/$part" ]; then cp -a "$backup/$part/." "$target/"; fi
done

# SQL text literal of $1.
quote() { printf "'%s'" "${1//\'/\'\'}"; }

new_dir=$(realpath -m "$instance_sqlite_dir")
while IFS=$'\t' read -r id file; do
  sqlite3 -bail "$instance_meta_db" \
    "UPDATE data_sources SET file_path = $(quote "$new_dir/$file") WHERE id = $(quote "$id")"
done <"$backup/sqlite-sources.tsv"

echo "restore: restored $backup; start the server now"
