#pragma once

// Takes one reference to the crypto library for the rest of the process (the first call only).
// The library counts its initialisations, and the AES and digest modules take and drop their
// references under two different mutexes: without a reference that outlives them, one thread could
// drop the last reference, and free the library's state, while another thread is just starting to use it.
void HoldCryptoLibrary();
