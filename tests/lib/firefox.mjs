// Debian's Firefox ESR, headless, driven over WebDriver BiDi with a profile of its own that
// goes when the browser closes.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const FIREFOX = '/usr/bin/firefox-esr';

// `downloads`: the folder a download goes to without asking; `prefs`: more preferences.
export async function launchFirefox({ downloads = null, prefs: extra = {} } = {}) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-firefox-'));
  const prefs = {
    // pages on one machine pair by plain host candidates, loopback included
    'media.peerconnection.ice.obfuscate_host_addresses': false,
    'media.peerconnection.ice.loopback': true,
    'media.navigator.permission.disabled': true,
    'browser.shell.checkDefaultBrowser': false,
    'datareporting.policy.dataSubmissionEnabled': false,
  };
  if (downloads) {
    Object.assign(prefs, {
      'browser.download.dir': downloads,
      'browser.download.folderList': 2,
      'browser.download.useDownloadDir': true,
      'browser.download.always_ask_before_handling_new_types': false,
      'browser.download.start_downloads_in_tmp_dir': false,
    });
  }
  Object.assign(prefs, extra);
  let browser;
  try {
    browser = await puppeteer.launch({
      browser: 'firefox', executablePath: FIREFOX, headless: true, userDataDir, extraPrefsFirefox: prefs,
    });
  } catch (e) {
    fs.rmSync(userDataDir, { recursive: true, force: true });
    throw e;
  }
  return {
    browser,
    close: async () => {
      await browser.close().catch(() => {});
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}
