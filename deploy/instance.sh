# shellcheck shell=bash
# Sourced by backup.sh and restore.sh (which set `tool` to their name first):
# the paths of an instance, found as the server finds them. A variable present
# in the environment wins (an empty one counts as unset); otherwise the env
# file's last assignment; otherwise the default. Relative paths are relative to
# the current directory, as they are to the server's working directory.

fail() {
  echo "$tool: $*" >&2
  exit 1
}

command -v sqlite3 >/dev/null || fail "the sqlite3 command is missing (Debian: apt-get install sqlite3)"

# The value assigned to $2 in the env file $1 (single or double quotes taken
# off, an unquoted value ending before a blank followed by "#"); empty when
# the file does not assign it.
env_file_value() {
  local file=$1 name=$2 line value=""
  [ -f "$file" ] || return 0
  while IFS= read -r line || [ -n "$line" ]; do
    if [[ $line =~ ^[[:space:]]*(export[[:space:]]+)?${name}[[:space:]]*=[[:space:]]*(.*)$ ]]; then
      value=${BASH_REMATCH[2]}
      if [[ $value =~ ^\'([^\']*)\' ]]; then
        value=${BASH_REMATCH[1]}
      elif [[ $value =~ ^\"(([^\"\\]|\\.)*)\" ]]; then
        value=${BASH_REMATCH[1]}
        value=${value//\\\"/\"}
        value=${value//\\\$/\$}
        value=${value//\\\\/\\}
      else
        value=${value%%[[:space:]]#*}
        value=${value%"${value##*[![:space:]]}"}
      fi
    fi
  done <"$file"
  printf '%s' "$value"
}

# The value of variable $1 for the server reading env file $3, default $2.
instance_value() {
  local name=$1 default=$2 file=$3 value
  if [ -n "${!name+set}" ]; then
    value=${!name}
  else
    value=$(env_file_value "$file" "$name")
  fi
  printf '%s' "${value:-$default}"
}

# Sets the instance_* variables from the env file $1.
read_instance_paths() {
  local file=$1
  instance_meta_db=$(instance_value META_DB_PATH ./data/oxvane.db "$file")
  instance_sqlite_dir=$(instance_value SQLITE_DATA_DIR ./data/sqlite "$file")
  instance_attachments=$(instance_value ATTACHMENT_STORAGE_DIR ./data/attachments "$file")
  instance_scripts=$(instance_value SCRIPTS_DIR ./data/scripts "$file")
  instance_templates=$(instance_value DOCUMENT_TEMPLATES_DIR ./data/document-templates "$file")
}
