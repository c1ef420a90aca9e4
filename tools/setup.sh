#!/usr/bin/env bash
# Installs what building and testing voskam needs, from Debian's packages.
# Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-testthat
  r-cran-survival r-cran-mass r-cran-numderiv r-cran-gnm r-cran-knitr r-cran-rmarkdown
  r-cran-roxygen2 r-cran-generics r-cran-matrix r-cran-cli
  pandoc  # rmarkdown's HTML vignette runs it; named so the need is plain
  cmake g++ make libgtest-dev
)
# Extras for the optional targets. The sanitizer runtimes (libasan,
# libubsan) need no flag: they come with g++.
for flag in "$@"; do
  case "$flag" in
    --bench) packages+=(r-cran-bench r-cran-jsonlite libbenchmark-dev) ;;
    --valgrind) packages+=(valgrind) ;;
    *) echo "setup.sh: unknown option $flag" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
