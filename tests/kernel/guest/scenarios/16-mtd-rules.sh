# The MTD rules the simulated board copies from the kernel, checked here by
# the same table of cases against the kernel's NAND layer: ker2 (4 MiB,
# 128 KiB blocks, 2048-byte pages, 64 OOB bytes) with its third block bad.
kt_chip "$KT_CHIP_2048" "badblocks=$((KT_BLOCK_ker2 + 2))" || return 0
rules_status=0
kernel_guest rules /dev/mtd4 0x400000 0x20000 2048 64 0x40000 0 >/tmp/kt.rules 2>&1 || rules_status=$?
while IFS= read -r line; do
  case $line in
    "ok "*) kt_result "$scn" ok "${line#ok }" ;;
    "FAIL "*) kt_result "$scn" FAIL "${line#FAIL }" ;;
  esac
done </tmp/kt.rules
if [ "$rules_status" != 0 ] && ! grep -q '^FAIL ' /tmp/kt.rules; then
  kt_result "$scn" FAIL "the rule table ran (status $rules_status)"
  kt_log_file /tmp/kt.rules
fi
if ! grep -q '^ok ' /tmp/kt.rules; then
  kt_result "$scn" FAIL "the rule table reported no rule"
fi
