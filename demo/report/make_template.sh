#!/usr/bin/env bash
# Builds the report's workbook: make_template.sh SOURCE.fods OUTPUT.xls
# The office runs headless with a throwaway profile and home, so neither the
# user's settings nor a running office of theirs take part.
set -euo pipefail
source=$(realpath "$1")
output=$(realpath -m "$2")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/out" "$scratch/home"
HOME="$scratch/home" soffice --headless --norestore --nolockcheck \
  "-env:UserInstallation=file://$scratch/profile" \
  --convert-to xls:"MS Excel 97" --outdir "$scratch/out" "$source" >/dev/null
converted="$scratch/out/$(basename "${source%.*}").xls"
[ -s "$converted" ] || { echo "make_template.sh: conversion of $source failed" >&2; exit 1; }
mkdir -p "$(dirname "$output")"
mv "$converted" "$output"
