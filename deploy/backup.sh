#!/usr/bin/env bash
# Online backup of an Oxvane instance, taken while the server runs.
#
# Usage: backup.sh DEST
#
# Run it with the server's configuration: in the server's working directory,
# with its ENV_FILE_PATH (the installed service:
#   sudo env ENV_FILE_PATH=/etc/oxvane/oxvane.env /usr/local/share/oxvane/backup.sh DEST).
# DEST must not exist yet; it is created readable by its owner only, since it
# holds the encryption key.
#
# What it does, in this order:
#   1. copies ATTACHMENT_STORAGE_DIR to DEST/attachments;
#   2. copies the metadata database (META_DB_PATH) to DEST/oxvane.db with the
#      sqlite3 command's .backup, one consistent state of it with every
#      committed change;
#   3. does the same for each SQLite file in SQLITE_DATA_DIR, into DEST/sqlite;
#   4. copies the attachments again, adding the files stored meanwhile: a file
#      is stored before its record, and removed after it, so every attachment
#      the database copy knows is in DEST/attachments;
#   5. copies SCRIPTS_DIR, DOCUMENT_TEMPLATES_DIR and the env file;
#   6. checks every database copy (PRAGMA quick_check), lists the SQLite data
#      sources whose files it holds (DEST/sqlite-sources.tsv) and writes
#      DEST/backup.info last.
# SQLite data sources whose files lie outside SQLITE_DATA_DIR are named at the
# end: back those files up the same way yourself.
set -euo pipefail

tool=backup
# shellcheck source=deploy/instance.sh
. "$(cd "$(dirname "$0")" && pwd)/instance.sh"

dest=${1:?usage: backup.sh DEST}
[ -e "$dest" ] && fail "$dest exists already"

env_file=${ENV_FILE_PATH:-.env}
read_instance_paths "$env_file"
[ -f "$instance_meta_db" ] || fail "no metadata database at $instance_meta_db (run this where the server runs, with its ENV_FILE_PATH)"

umask 077
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)

# Copies the SQLite database $1 to $2 with .backup; the copy is written under
# a plain name first, since .backup takes its file name inside its argument.
backup_db() {
  local src target=$2
  src=$(realpath "$1")
  (cd "$(dirname "$target")" && sqlite3 -bail "$src" ".timeout 10000" ".backup .partial.db")
  mv "$(dirname "$target")/.partial.db" "$target"
}

is_sqlite_file() {
  [ "$(head -c 15 "$1" 2>/dev/null)" = "SQLite format 3" ]
}

# Copies directory $1 into $2 (created); with "add", only files $2 lacks.
# Files an upload is still writing (".upload-*") are left out.
copy_tree() {
  local src=$1 target=$2 mode=${3:-}
  mkdir -p "$target"
  [ -d "$src" ] || return 0
  if [ "$mode" = add ]; then
    cp -a -n "$src/." "$target/"
  else
    cp -a "$src/." "$target/"
  fi
  find "$target" -name '.upload-*' -type f -delete
}

copy_tree "$instance_attachments" "$dest/attachments"
backup_db "$instance_meta_db" "$dest/oxvane.db"
mkdir -p "$dest/sqlite"
if [ -d "$instance_sqlite_dir" ]; then
  for f in "$instance_sqlite_dir"/*; do
    [ -f "$f" ] || continue
    case "$f" in *-wal | *-shm | *-journal) continue ;; esac
    if is_sqlite_file "$f"; then
      backup_db "$f" "$dest/sqlite/$(basename "$f")"
    else
      cp -a "$f" "$dest/sqlite/"
    fi
  done
fi
copy_tree "$instance_attachments" "$dest/attachments" add
copy_tree "$instance_scripts" "$dest/scripts"
copy_tree "$instance_templates" "$dest/document-templates"
if [ -f "$env_file" ]; then
  cp "$env_file" "$dest/oxvane.env"
else
  echo "backup: note: no env file at $env_file; the key must then come from APP_ENCRYPTION_KEY" >&2
fi

for db in "$dest/oxvane.db" "$dest"/sqlite/*; do
  if [ -f "$db" ] && is_sqlite_file "$db"; then
    check=$(sqlite3 -bail "$db" "PRAGMA quick_check")
    [ "$check" = ok ] || fail "the copy $db does not check out: $check"
  fi
done

# Which SQLite data sources use a file of SQLITE_DATA_DIR (so the restore can
# point them at the restored copy), and which this backup does not hold.
sqlite_dir_abs=$(realpath -m "$instance_sqlite_dir")
: >"$dest/sqlite-sources.tsv"
sqlite3 -bail -separator $'\t' "$dest/oxvane.db" \
  "SELECT id, name, file_path FROM data_sources WHERE db_type = 'sqlite'" |
  while IFS=$'\t' read -r id name path; do
    abs=$(realpath -m "$path")
    if [ "$(dirname "$abs")" = "$sqlite_dir_abs" ] && [ -f "$dest/sqlite/$(basename "$abs")" ]; then
      printf '%s\t%s\n' "$id" "$(basename "$abs")" >>"$dest/sqlite-sources.tsv"
    else
      echo "backup: note: data source \"$name\" keeps its file at $path, outside SQLITE_DATA_DIR: back it up with sqlite3 '$path' '.backup COPY'" >&2
    fi
  done
echo "created_at=$(date -u +%Y-%m-%dT%H:%M:%SZ)" >"$dest/backup.info"

echo "backup: instance backed up to $dest"
