#pragma once
// The toolkit's own texts (the stock buttons of its message boxes and dialogs) in the interface's
// language, from the toolkit's translation catalogues (Debian's wx3.2-i18n), not the desktop's.

// Language as AppData().language has it: 0 English, 1 Traditional Chinese, 2 Simplified Chinese.
// Cheap when the language is already in use; a text the toolkit makes afterwards is in it.
void UseToolkitLanguage(int language);
