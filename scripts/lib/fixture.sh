# shellcheck shell=bash
# The image every test device runs before an install: version 1.05.3 (the
# simulated device may be given another), seed 100, boot sequence 41, so an
# installed image gets boot sequence 42.
#   running_image UPDATER_IMAGE OUT [VERSION]
running_boot_sequence=41
running_image() {
  "$1" build -o "$2" --version "${3:-1.05.3}" --seed 100 --set bootSequence="$running_boot_sequence" > /dev/null
}
