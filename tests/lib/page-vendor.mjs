// Imported first by a test of page modules that load vendored libraries on demand.
import { register } from 'node:module';

register('./page-vendor-hooks.mjs', import.meta.url);
