// Links that name a session code: `<service origin>/#<code>`, made from the signaling URL the
// page uses. A link is pasted into the join field or opened in a browser, whose page reads the
// code from its hash. No DOM, except linkCodeSvg, which draws a link as a QR code.

import { normalizeSessionCode } from './format.js';

const SIX_DIGITS = /^[0-9]{6}$/;
const WEB_SCHEME = /^https?:\/\//i;
// Modules of light around the code, as readers expect.
const QUIET_ZONE = 4;
const SVG_NS = 'http://www.w3.org/2000/svg';
// Drawn at whole pixels a module, as near this width as that allows.
const CODE_PX = 180;

// The origin of a web service, or null: only http(s) addresses make links (the host's own
// scheme and a LAN seat reach nobody else).
function serviceOrigin(url) {
    let parsed;
    try {
        parsed = new URL(String(url));
    } catch {
        return null;
    }
    if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') {
        return null;
    }
    return parsed.origin;
}

// The link to a six-digit code at the service of `signalingUrl`, or null when none can be made.
function shareLink(signalingUrl, code) {
    const origin = serviceOrigin(signalingUrl);
    if (origin === null || !SIX_DIGITS.test(String(code))) {
        return null;
    }
    return `${origin}/#${code}`;
}

function codeOfHash(hash) {
    let text = String(hash).replace(/^#/, '');
    try {
        text = decodeURIComponent(text);
    } catch {
        return '';
    }
    return normalizeSessionCode(text);
}

// What the join field holds: a typed code, or a pasted link with the code in its hash.
// `origin` is the link's service (null for a typed code); `code` is left for the caller's check.
function readJoinInput(text) {
    const shown = String(text).normalize('NFKC').trim();
    if (!WEB_SCHEME.test(shown)) {
        return { code: normalizeSessionCode(text), origin: null };
    }
    let link;
    try {
        link = new URL(shown);
    } catch {
        return { code: '', origin: null };
    }
    return { code: codeOfHash(link.hash), origin: link.origin };
}

// The code a page opened by a link was given (`location.hash`), or null.
function codeFromHash(hash) {
    const code = codeOfHash(hash || '');
    return SIX_DIGITS.test(code) ? code : null;
}

// `link` as a QR code: an SVG of `doc`, dark on white with its quiet zone. Resolves null when
// the QR library is not served, or the link is too long for a code.
async function linkCodeSvg(doc, link) {
    let qr;
    try {
        const { default: qrcode } = await import('./vendor/qrcode-generator/qrcode.js');
        qr = qrcode(0, 'M');
        qr.addData(link, 'Byte');
        qr.make();
    } catch {
        return null;
    }
    const count = qr.getModuleCount();
    const size = count + QUIET_ZONE * 2;
    // One path of unit squares, one run of dark modules per subpath.
    const runs = [];
    for (let row = 0; row < count; row += 1) {
        let col = 0;
        while (col < count) {
            if (!qr.isDark(row, col)) {
                col += 1;
                continue;
            }
            const start = col;
            while (col < count && qr.isDark(row, col)) {
                col += 1;
            }
            runs.push(`M${start + QUIET_ZONE} ${row + QUIET_ZONE}h${col - start}v1h${start - col}z`);
        }
    }
    const svg = doc.createElementNS(SVG_NS, 'svg');
    const px = size * Math.max(2, Math.floor(CODE_PX / size));
    svg.setAttribute('viewBox', `0 0 ${size} ${size}`);
    svg.setAttribute('width', String(px));
    svg.setAttribute('height', String(px));
    svg.setAttribute('shape-rendering', 'crispEdges');
    svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', 'QR code of the link');
    const light = doc.createElementNS(SVG_NS, 'rect');
    light.setAttribute('width', String(size));
    light.setAttribute('height', String(size));
    light.setAttribute('fill', '#ffffff');
    const dark = doc.createElementNS(SVG_NS, 'path');
    dark.setAttribute('d', runs.join(''));
    dark.setAttribute('fill', '#000000');
    svg.append(light, dark);
    return svg;
}

export { serviceOrigin, shareLink, readJoinInput, codeFromHash, linkCodeSvg };
