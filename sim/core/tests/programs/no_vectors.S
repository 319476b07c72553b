    .syntax unified
    .thumb
    .global start
    .type start, %function
start:
    b start
