#!/bin/sh
# run_fuzzer.sh FUZZER CORPUS_DIR: fuzzes for TAMVIX_FUZZ_SECONDS seconds
# (60 by default); any finding fails the run and is kept beside the corpus.
set -e
mkdir -p "$2"
exec "$1" -max_total_time="${TAMVIX_FUZZ_SECONDS:-60}" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$(dirname "$2")/" "$2"
