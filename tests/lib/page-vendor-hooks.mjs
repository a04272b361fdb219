// Module hooks for page modules under Node: a page module's import of a library under
// ./vendor/ gets the file the page is served at that path (see cmake/page_assets.cmake).
const VENDOR = new Map([['noble-hashes', '@noble/hashes']]);

export async function resolve(specifier, context, nextResolve) {
  const m = specifier.match(/^\.\/vendor\/([\w-]+)\/([\w-]+\.js)$/);
  if (m && VENDOR.has(m[1]) && context.parentURL && /\/src\/[\w-]+\.js(\?[^/]*)?$/.test(context.parentURL)) {
    const url = new URL(`../node_modules/${VENDOR.get(m[1])}/${m[2]}`, context.parentURL);
    return nextResolve(url.href, context);
  }
  return nextResolve(specifier, context);
}
