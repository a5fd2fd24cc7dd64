  // How every output writes a share of a whole and a size, in integers: the
  // rules of vorn_text::share_text and vorn_text::bytes_text, for the pages.
  const shareText = (part, whole) => {
    if (whole <= 0) return "-";
    const tenths = (BigInt(part) * 2000n + BigInt(whole)) / (2n * BigInt(whole));
    return (tenths / 10n) + "." + (tenths % 10n) + "%";
  };
  const bytes = (value) => {
    if (value < 1024) return value + " B";
    const units = ["KiB", "MiB", "GiB", "TiB"];
    let unit = 0, scale = 1024n;
    const tenths = () => (BigInt(value) * 20n + scale) / (scale * 2n);
    while (tenths() >= 10240n && unit < units.length - 1) { unit += 1; scale *= 1024n; }
    return (tenths() / 10n) + "." + (tenths() % 10n) + " " + units[unit];
  };
