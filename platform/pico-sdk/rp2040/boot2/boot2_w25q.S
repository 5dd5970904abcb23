/* Second-stage boot loader for a W25Q-series QSPI flash.

   The boot ROM copies these 256 bytes (the last 4 a CRC32 it checks) to the
   top of SRAM and runs them with the flash in plain serial mode. This sets
   the flash's Quad Enable bit if needed, then sets up the SSI for execute in
   place with Fast Read Quad I/O (EBh) in continuous-read mode, so that later
   reads send only the address and the mode byte, and finally enters the
   image through its vector table at 0x10000100.

   Register offsets and fields from the RP2040 datasheet (SSI, PADS_QSPI);
   flash commands from the W25Q datasheets. */

  .syntax unified
  .cpu cortex-m0plus
  .thumb
  .section .text.boot2, "ax"

  .equ SSI_BASE,        0x18000000
  .equ SSI_CTRLR0,      0x00
  .equ SSI_CTRLR1,      0x04
  .equ SSI_SSIENR,      0x08
  .equ SSI_BAUDR,       0x14
  .equ SSI_SR,          0x28
  .equ SSI_DR0,         0x60
  .equ SSI_RX_SAMPLE_DLY, 0xf0
  .equ SSI_SPI_CTRLR0,  0xf4

  .equ SR_TFE,          1 << 2
  .equ SR_BUSY,         1 << 0

  .equ PADS_QSPI_BASE,  0x40020000
  .equ PADS_SCLK,       0x04
  .equ PADS_SD0,        0x08

  .equ CMD_READ_SR1,    0x05
  .equ CMD_READ_SR2,    0x35
  .equ CMD_WRITE_ENABLE, 0x06
  .equ CMD_WRITE_SR,    0x01
  .equ CMD_READ_QUAD_IO, 0xeb
  .equ SR2_QE,          0x02
  .equ MODE_CONTINUOUS, 0xa0

  /* CTRLR0: 8-bit frames, transmit and receive, standard SPI. */
  .equ CTRLR0_STD8,     (7 << 16)
  /* CTRLR0: 32-bit frames, EEPROM-read mode, quad frame format. */
  .equ CTRLR0_XIP,      (2 << 21) | (31 << 16) | (3 << 8)
  /* SPI_CTRLR0 for the first read: 8-bit instruction sent serially, then
     address and mode bits (32 bits) in quad, 4 dummy cycles. */
  .equ SPI_CTRLR0_FIRST, (4 << 11) | (2 << 8) | (8 << 2) | 1
  /* Later reads: no instruction, the mode byte keeps the flash in
     continuous-read mode, address and mode bits in quad. */
  .equ SPI_CTRLR0_XIP,  (MODE_CONTINUOUS << 24) | (4 << 11) | (0 << 8) | (8 << 2) | 2

boot2_entry:
  push {lr}

  /* Faster pads for the clock, Schmitt triggers off on the data lines. */
  ldr r3, =PADS_QSPI_BASE
  movs r0, #0x21            /* 8 mA drive, fast slew */
  str r0, [r3, #PADS_SCLK]
  ldr r0, [r3, #PADS_SD0]
  movs r1, #0x02            /* SCHMITT */
  bics r0, r1
  str r0, [r3, #PADS_SD0]
  str r0, [r3, #PADS_SD0 + 4]
  str r0, [r3, #PADS_SD0 + 8]
  str r0, [r3, #PADS_SD0 + 12]

  ldr r3, =SSI_BASE
  movs r1, #0
  str r1, [r3, #SSI_SSIENR]
  movs r1, #4               /* clk_sys / 4 */
  str r1, [r3, #SSI_BAUDR]
  movs r1, #1
  ldr r0, =SSI_BASE + SSI_RX_SAMPLE_DLY
  str r1, [r0]
  ldr r1, =CTRLR0_STD8
  str r1, [r3, #SSI_CTRLR0]
  movs r1, #1
  str r1, [r3, #SSI_SSIENR]

  /* Quad Enable already set? */
  movs r0, #CMD_READ_SR2
  bl read_status
  movs r2, #SR2_QE
  tst r0, r2
  bne qe_done

  movs r1, #CMD_WRITE_ENABLE
  str r1, [r3, #SSI_DR0]
  bl wait_ssi
  ldr r1, [r3, #SSI_DR0]

  /* Write status registers 1 and 2: SR1 = 0, SR2 = QE. */
  movs r1, #CMD_WRITE_SR
  str r1, [r3, #SSI_DR0]
  movs r0, #0
  str r0, [r3, #SSI_DR0]
  movs r0, #SR2_QE
  str r0, [r3, #SSI_DR0]
  bl wait_ssi
  ldr r1, [r3, #SSI_DR0]
  ldr r1, [r3, #SSI_DR0]
  ldr r1, [r3, #SSI_DR0]

  /* Until the write completes. */
1:
  movs r0, #CMD_READ_SR1
  bl read_status
  movs r2, #1
  tst r0, r2
  bne 1b

qe_done:
  movs r1, #0
  str r1, [r3, #SSI_SSIENR]
  ldr r1, =CTRLR0_XIP
  str r1, [r3, #SSI_CTRLR0]
  movs r1, #0               /* one data frame per read */
  str r1, [r3, #SSI_CTRLR1]
  ldr r1, =SPI_CTRLR0_FIRST
  ldr r0, =SSI_BASE + SSI_SPI_CTRLR0
  str r1, [r0]
  movs r1, #1
  str r1, [r3, #SSI_SSIENR]

  /* One read with the instruction puts the flash in continuous-read mode. */
  movs r1, #CMD_READ_QUAD_IO
  str r1, [r3, #SSI_DR0]
  movs r1, #MODE_CONTINUOUS /* address 0, then the mode byte */
  str r1, [r3, #SSI_DR0]
  bl wait_ssi
  ldr r1, [r3, #SSI_DR0]

  movs r1, #0
  str r1, [r3, #SSI_SSIENR]
  ldr r1, =SPI_CTRLR0_XIP
  ldr r0, =SSI_BASE + SSI_SPI_CTRLR0
  str r1, [r0]
  movs r1, #1
  str r1, [r3, #SSI_SSIENR]

  /* Entered from the boot ROM (LR = 0): enter the image through its vector
     table. Called as a function (LR non-zero): return to the caller. */
  pop {r0}
  cmp r0, #0
  beq enter_image
  bx r0

enter_image:
  ldr r0, =0x10000100
  ldr r1, =0xe000ed08       /* VTOR */
  str r0, [r1]
  ldmia r0, {r0, r1}
  msr msp, r0
  bx r1

/* Sends the command in r0 and one dummy byte; returns the second byte read. */
read_status:
  push {lr}
  str r0, [r3, #SSI_DR0]
  str r0, [r3, #SSI_DR0]
  bl wait_ssi
  ldr r0, [r3, #SSI_DR0]
  ldr r0, [r3, #SSI_DR0]
  pop {pc}

/* Until the transmit FIFO is empty and the SSI idle. */
wait_ssi:
  ldr r1, [r3, #SSI_SR]
  movs r2, #SR_TFE
  tst r1, r2
  beq wait_ssi
  movs r2, #SR_BUSY
  tst r1, r2
  bne wait_ssi
  bx lr

  .ltorg
