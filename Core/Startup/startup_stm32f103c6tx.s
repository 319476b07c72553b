/* Vector table, reset sequence and catch-all handler of the STM32F103C6 (Cortex-M3). */

  .syntax unified
  .cpu cortex-m3
  .thumb

/* Word 66 of the table. As a Thumb-2 instruction at offset 0x108 of a copy of the table at the
   start of RAM it loads PC from offset 4 of that copy (the reset entry): the device's RAM-boot
   convention. No code refers to it. */
  .equ BootRAM, 0xF108F85F

/* Reset entry. The core has already loaded SP from word 0. Both loops move whole words: the
   linker script keeps every bound a multiple of 4. */
  .section .text.Reset_Handler,"ax",%progbits
  .global Reset_Handler
  .type Reset_Handler, %function
Reset_Handler:
  ldr r0, =_sdata
  ldr r1, =_edata
  ldr r2, =_sidata
  movs r3, #0                 /* offset into .data and into its image in flash */
  b LoopCopyDataInit
CopyDataInit:
  ldr r4, [r2, r3]
  str r4, [r0, r3]
  adds r3, r3, #4
LoopCopyDataInit:
  adds r4, r0, r3
  cmp r4, r1                  /* tested before the first copy: an empty .data moves nothing */
  bcc CopyDataInit

  ldr r2, =_sbss
  ldr r4, =_ebss
  movs r3, #0
  b LoopFillZerobss
FillZerobss:
  str r3, [r2]
  adds r2, r2, #4
LoopFillZerobss:
  cmp r2, r4                  /* nothing at or above _ebss (heap, stack) is touched */
  bcc FillZerobss

  bl SystemInit               /* only now: it may rely on initialised RAM */
  bl __libc_init_array
  bl main
HaltAfterMain:                /* main never returns; should it, stay here */
  b HaltAfterMain
  .size Reset_Handler, .-Reset_Handler

/* Every interrupt without a handler of its own ends here, until reset. */
  .section .text.Default_Handler,"ax",%progbits
  .global Default_Handler
  .type Default_Handler, %function
Default_Handler:
Infinite_Loop:
  b Infinite_Loop
  .size Default_Handler, .-Default_Handler

/* A handler name that nothing defines falls back to Default_Handler; a definition of the same name
   anywhere in the image replaces it at link time. */
  .macro weak_default name
  .weak \name
  .thumb_set \name, Default_Handler
  .endm

  weak_default WWDG_IRQHandler
  weak_default PVD_IRQHandler
  weak_default TAMPER_IRQHandler
  weak_default RTC_IRQHandler
  weak_default FLASH_IRQHandler
  weak_default RCC_IRQHandler
  weak_default EXTI0_IRQHandler
  weak_default EXTI1_IRQHandler
  weak_default EXTI2_IRQHandler
  weak_default EXTI3_IRQHandler
  weak_default EXTI4_IRQHandler
  weak_default DMA1_Channel1_IRQHandler
  weak_default DMA1_Channel2_IRQHandler
  weak_default DMA1_Channel3_IRQHandler
  weak_default DMA1_Channel4_IRQHandler
  weak_default DMA1_Channel5_IRQHandler
  weak_default DMA1_Channel6_IRQHandler
  weak_default DMA1_Channel7_IRQHandler
  weak_default ADC1_2_IRQHandler
  weak_default USB_HP_CAN1_TX_IRQHandler
  weak_default USB_LP_CAN1_RX0_IRQHandler
  weak_default CAN1_RX1_IRQHandler
  weak_default CAN1_SCE_IRQHandler
  weak_default EXTI9_5_IRQHandler
  weak_default TIM1_BRK_IRQHandler
  weak_default TIM1_UP_IRQHandler
  weak_default TIM1_TRG_COM_IRQHandler
  weak_default TIM1_CC_IRQHandler
  weak_default TIM3_IRQHandler
  weak_default I2C1_EV_IRQHandler
  weak_default I2C1_ER_IRQHandler
  weak_default SPI1_IRQHandler
  weak_default USART2_IRQHandler
  weak_default EXTI15_10_IRQHandler
  weak_default RTC_Alarm_IRQHandler
  weak_default USBWakeUp_IRQHandler

/* 67 words at the first byte of flash (0x08000000, aliased at 0 when booting from main flash). */
  .section .isr_vector,"a",%progbits
  .p2align 2
  .global g_pfnVectors
  .type g_pfnVectors, %object
g_pfnVectors:
  .word _estack                    /* initial main stack pointer */
  .word Reset_Handler
  .word NMI_Handler
  .word HardFault_Handler
  .word MemManage_Handler
  .word BusFault_Handler
  .word UsageFault_Handler
  .word 0                          /* 7-10: reserved */
  .word 0
  .word 0
  .word 0
  .word SVC_Handler
  .word DebugMon_Handler
  .word 0                          /* 13: reserved */
  .word PendSV_Handler
  .word SysTick_Handler
  .word WWDG_IRQHandler            /* IRQ 0 */
  .word PVD_IRQHandler             /* IRQ 1 */
  .word TAMPER_IRQHandler          /* IRQ 2 */
  .word RTC_IRQHandler             /* IRQ 3 */
  .word FLASH_IRQHandler           /* IRQ 4 */
  .word RCC_IRQHandler             /* IRQ 5 */
  .word EXTI0_IRQHandler           /* IRQ 6 */
  .word EXTI1_IRQHandler           /* IRQ 7 */
  .word EXTI2_IRQHandler           /* IRQ 8 */
  .word EXTI3_IRQHandler           /* IRQ 9 */
  .word EXTI4_IRQHandler           /* IRQ 10 */
  .word DMA1_Channel1_IRQHandler   /* IRQ 11 */
  .word DMA1_Channel2_IRQHandler   /* IRQ 12 */
  .word DMA1_Channel3_IRQHandler   /* IRQ 13 */
  .word DMA1_Channel4_IRQHandler   /* IRQ 14 */
  .word DMA1_Channel5_IRQHandler   /* IRQ 15 */
  .word DMA1_Channel6_IRQHandler   /* IRQ 16 */
  .word DMA1_Channel7_IRQHandler   /* IRQ 17 */
  .word ADC1_2_IRQHandler          /* IRQ 18 */
  .word USB_HP_CAN1_TX_IRQHandler  /* IRQ 19 */
  .word USB_LP_CAN1_RX0_IRQHandler /* IRQ 20 */
  .word CAN1_RX1_IRQHandler        /* IRQ 21 */
  .word CAN1_SCE_IRQHandler        /* IRQ 22 */
  .word EXTI9_5_IRQHandler         /* IRQ 23 */
  .word TIM1_BRK_IRQHandler        /* IRQ 24 */
  .word TIM1_UP_IRQHandler         /* IRQ 25 */
  .word TIM1_TRG_COM_IRQHandler    /* IRQ 26 */
  .word TIM1_CC_IRQHandler         /* IRQ 27 */
  .word TIM2_IRQHandler            /* IRQ 28 */
  .word TIM3_IRQHandler            /* IRQ 29 */
  .word 0                          /* IRQ 30: no peripheral on this device */
  .word I2C1_EV_IRQHandler         /* IRQ 31 */
  .word I2C1_ER_IRQHandler         /* IRQ 32 */
  .word 0                          /* IRQ 33: no peripheral on this device */
  .word 0                          /* IRQ 34: no peripheral on this device */
  .word SPI1_IRQHandler            /* IRQ 35 */
  .word 0                          /* IRQ 36: no peripheral on this device */
  .word USART1_IRQHandler          /* IRQ 37 */
  .word USART2_IRQHandler          /* IRQ 38 */
  .word 0                          /* IRQ 39: no peripheral on this device */
  .word EXTI15_10_IRQHandler       /* IRQ 40 */
  .word RTC_Alarm_IRQHandler       /* IRQ 41 */
  .word USBWakeUp_IRQHandler       /* IRQ 42 */
  .word 0                          /* 59-65: unused */
  .word 0
  .word 0
  .word 0
  .word 0
  .word 0
  .word 0
  .word BootRAM                    /* 66 */
  .size g_pfnVectors, .-g_pfnVectors
