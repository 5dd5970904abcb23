// The register offsets (from each block's base) that more than one part of
// the harness uses: the RP2040 datasheet's PL011 (4.2), DW_apb_i2c (4.3)
// and PL022 (4.4) register lists.

// PL011 UART
export const UARTDR = 0x00;
export const UARTFR = 0x18;
export const UARTIBRD = 0x24;
export const UARTFBRD = 0x28;
export const UARTLCR_H = 0x2c;
export const UARTCR = 0x30;
export const UARTIFLS = 0x34;

// DW_apb_i2c
export const IC_INTR_MASK = 0x30;
export const IC_ENABLE = 0x6c;
export const IC_SDA_HOLD = 0x7c;
export const IC_ENABLE_STATUS = 0x9c;

// PL022 SPI
export const SSPCR0 = 0x00;
export const SSPCR1 = 0x04;
export const SSPSR = 0x0c;
export const SSPCPSR = 0x10;
