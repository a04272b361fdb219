// Texts the views show, made from numbers and names; no DOM.

const SIZE_UNITS = ['Bytes', 'KB', 'MB', 'GB', 'TB'];

function formatFileSize(bytes) {
    if (bytes === 0) {
        return '0 Bytes';
    }
    let unit = 0;
    while (unit < SIZE_UNITS.length - 1 && bytes >= 1024 ** (unit + 1)) {
        unit += 1;
    }
    // Hundredths from the byte count itself, so a tie such as 1.125 rounds up exactly.
    const hundredths = Math.round((bytes * 100) / 1024 ** unit);
    return `${hundredths / 100} ${SIZE_UNITS[unit]}`;
}

// A typed code as the service wants it: full-width digits become ASCII (NFKC), and blanks
// and dashes people group digits with are dropped. Anything else is left for the check.
function normalizeSessionCode(text) {
    return String(text).normalize('NFKC').replace(/[\s\-\u2010-\u2015\u2212\u30fc]/g, '');
}

function percentOf(part, whole) {
    return Math.round((part / whole) * 100);
}

// Format, bidi and control characters let a name pose as other text ("x\u202Efdp.exe" shows
// as "xexe.pdf"): names are shown without them, and each inside an element that isolates it
// from the text around.
const NAME_HIDDEN = /\p{Cf}/gu;
const NAME_BREAKS = /[\p{Cc}\p{Zl}\p{Zp}]/gu;

function shownName(name) {
    return String(name).replace(NAME_HIDDEN, '').replace(NAME_BREAKS, ' ');
}

export { SIZE_UNITS, formatFileSize, normalizeSessionCode, percentOf, shownName };
