// The application icons: one table of names and face colours, shared with the desktop build that draws
// the window's, tray's and launcher's pictures from it, and one component that draws any of them.

import table from "../../../desktop/logos.json?raw";

export interface Logo {
  id: string;
  name: string;
  group: string;
  top: string;
  left: string;
  right: string;
}

const parsed = JSON.parse(table) as { default: string; logos: Logo[] };

export const logos: readonly Logo[] = parsed.logos;
export const defaultLogoId: string = parsed.default;

/** The icon of a setting's value; none or an unknown id gives the default. */
export function logoFor(id: string | null | undefined): Logo {
  return logos.find((logo) => logo.id === id) ?? logos.find((logo) => logo.id === defaultLogoId)!;
}

// An isometric cube on a 512 square: the six outer corners and the centre.
const c = 256;
const r = 200;
const h = (r * Math.sqrt(3)) / 2;
const pt = (x: number, y: number) => `${x.toFixed(2)},${y.toFixed(2)}`;
const top = pt(c, c - r);
const upperRight = pt(c + h, c - r / 2);
const lowerRight = pt(c + h, c + r / 2);
const bottom = pt(c, c + r);
const lowerLeft = pt(c - h, c + r / 2);
const upperLeft = pt(c - h, c - r / 2);
const centre = pt(c, c);

const faces = {
  top: [top, upperRight, centre, upperLeft],
  left: [upperLeft, centre, bottom, lowerLeft],
  right: [centre, upperRight, lowerRight, bottom],
};

/** The icon's picture, drawn as the desktop build draws its bitmaps. */
export function LogoPicture({ logo, size }: { logo: Logo; size: number }) {
  const snow = logo.id === "snow";
  const dash = snow ? "#8E93A0" : "#FFFFFF";
  return (
    <svg width={size} height={size} viewBox="0 0 512 512" aria-hidden="true" className="shrink-0">
      {(["top", "left", "right"] as const).map((face) => (
        <polygon key={face} points={faces[face].join(" ")} fill={logo[face]} stroke={logo[face]} strokeWidth={26} strokeLinejoin="round" />
      ))}
      <g stroke={dash} strokeOpacity={snow ? 0.9 : 0.75} strokeWidth={8} strokeDasharray="18 12" strokeLinecap="round" fill="none">
        {[upperLeft, upperRight, bottom].map((end) => (
          <polyline key={end} points={`${centre} ${end}`} />
        ))}
      </g>
    </svg>
  );
}
