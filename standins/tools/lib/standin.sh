# Sourced by every stand-in tool. The product runs system tools with exact
# environments, so the test's settings may not reach a stand-in through its
# environment: each stand-in also reads them from standin.env at the top of
# its tool root, the folder its own path (not the file it links to) lies in.
# A variable that is already set wins. The file is read, never run: only
# VELKO_TOOL_LOG, VELKO_TOOL_STATE and VELKO_STANDIN_* lines count.

# The folder, as dirname gives it, by expansion alone: every fork here is
# paid on the product's connect path.
standin_dir=$0
while case $standin_dir in ?*/) true ;; *) false ;; esac; do standin_dir=${standin_dir%/}; done
case $standin_dir in
  */*) standin_dir=${standin_dir%/*}
       while case $standin_dir in ?*/) true ;; *) false ;; esac; do standin_dir=${standin_dir%/}; done
       [ -n "$standin_dir" ] || standin_dir=/ ;;
  *) standin_dir=. ;;
esac
case "$standin_dir" in
  */usr/bin | */usr/sbin) standin_root=${standin_dir%/usr/*} ;;
  */bin | */sbin) standin_root=${standin_dir%/*} ;;
  *) standin_root=$standin_dir ;;
esac
if [ -f "$standin_root/standin.env" ]; then
  while IFS= read -r standin_line || [ -n "$standin_line" ]; do
    case "$standin_line" in *=*) ;; *) continue ;; esac
    standin_value=${standin_line#*=}
    standin_name=${standin_line%%=*}
    case "$standin_name" in
      VELKO_TOOL_LOG | VELKO_TOOL_STATE | VELKO_STANDIN_[A-Z0-9_]*)
        case "$standin_name" in *[!A-Z0-9_]*) continue ;; esac
        eval "standin_set=\${$standin_name+set}"
        [ -n "$standin_set" ] || export "$standin_name=$standin_value" ;;
    esac
  done < "$standin_root/standin.env"
fi

# Appends one line, the tool's name and arguments, to the log.
record() { [ -z "${VELKO_TOOL_LOG:-}" ] || printf '%s\n' "$*" >> "$VELKO_TOOL_LOG"; }
# True when the word is listed in VELKO_STANDIN_FAIL.
fails() { case " ${VELKO_STANDIN_FAIL:-} " in *" $1 "*) return 0 ;; esac; return 1; }
