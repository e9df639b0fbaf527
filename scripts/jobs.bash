# Sourced by the scripts that take a job limit: -j N, -jN, --jobs N or --jobs=N.
# take_jobs SCRIPT ARGUMENT... reads a job limit from the first argument (and the next): sets `jobs` to
# it and `jobs_taken` to how many arguments it used, 0 when the first is no job limit. Anything but a
# number from 1 ends the script with status 2.
take_jobs() {
  local script=$1 value
  shift
  jobs_taken=1
  case "${1-}" in
    -j | --jobs) value=${2-}; jobs_taken=$(($# > 1 ? 2 : 1)) ;;
    --jobs=*) value=${1#--jobs=} ;;
    -j*) value=${1#-j} ;;
    *) jobs_taken=0; return 0 ;;
  esac
  if ! [[ $value =~ ^[1-9][0-9]*$ ]]; then
    echo "$script: the job limit is a number from 1, not \"$value\"" >&2
    exit 2
  fi
  jobs=$value
}
