// Stand-in for the image's head until the real layout is linked: the boot
// header's first nine words as the image will have them (two self-cancelling
// "MZ" words, six no-ops, the branch), so that a jump to the first word
// reaches boot_entry at 0x1000 exactly as in the image; then the magic, start
// and end words that U-Boot's bootz checks.
	.section .text.harness_header, "ax", %progbits
	.arm
	.global	harness_header
harness_header:
	.word	0xe2255a4d, 0xe2255a4d
	.rept	6
	mov	r0, r0
	.endr
	b	boot_entry
	.word	0x016f2818, 0, file_end

	.section .text.harness_stack_smash, "ax", %progbits
	.global	report_stack_smash
report_stack_smash:
	b	.

	.section .text.harness_division_by_zero, "ax", %progbits
	.global	report_division_by_zero
report_division_by_zero:
	b	.
