# placeholder: the firmware build
