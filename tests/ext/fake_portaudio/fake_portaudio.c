int fake_portaudio_placeholder(void) { return 0; }
